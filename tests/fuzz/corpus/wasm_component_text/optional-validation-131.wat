(component (import "t" (type $t (sub optional resource)))
    (import "[static]t.g" (func)))
