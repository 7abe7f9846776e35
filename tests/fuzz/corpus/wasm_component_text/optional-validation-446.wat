(component (import "t" (type $t (sub optional resource)))
    (import "foo" (func $foo optional (result (own $t))))
    (component $Child
      (import "u" (type $u (sub optional resource)))
      (import "bar" (func optional (result (own $u)))))
    (instance (instantiate $Child (with "bar" (func $foo)))))
