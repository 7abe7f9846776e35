(component (import "t" (type $t (sub optional resource)))
    (import "f" (func (result (own $t)))))
