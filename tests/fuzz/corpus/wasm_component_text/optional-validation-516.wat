(component (import "t" (type $t (sub optional resource)))
    (export "u" (type $t) (type (sub resource))))
