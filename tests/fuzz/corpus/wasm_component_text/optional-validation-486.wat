(component (component $Child1
      (import "t" (type $t (sub optional resource)))
      (export "t" (type $t)))
    (component $Child2 (import "u" (type (sub resource))))
    (instance $a (instantiate $Child1))
    (instance (instantiate $Child2 (with "u" (type $a "t")))))
