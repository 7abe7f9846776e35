(component (import "t" (type $t (sub optional resource)))
    (component $Child (import "t" (type (sub resource))))
    (instance (instantiate $Child (with "t" (type $t)))))
