(component (import "t" (type $t (sub optional resource)))
    (type $l (list (option (borrow $t))))
    (import "f" (func (param "l" $l))))
