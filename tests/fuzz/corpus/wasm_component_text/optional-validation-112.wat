(component (import "t" (type $t (sub optional resource)))
    (type $l (list (option (borrow $t))))
    (type (func (param "l" $l))))
