(component (import "t" (type $t (sub optional resource)))
    (type (func (result (own $t)))))
