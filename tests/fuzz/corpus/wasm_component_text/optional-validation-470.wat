(component (type $R (resource (rep i32)))
  (component $Child1
    (import "t" (type $t (sub optional resource)))
    (export "t" (type $t)))
  (component $Child2 (import "u" (type (sub resource))))
  (instance $child1 (instantiate $Child1 (with "t" (type $R))))
  (instance (instantiate $Child2 (with "u" (type $child1 "t"))))
  (instance $a (instantiate $Child1))
  (instance $b (instantiate $Child1))
  (component $Child3
    (import "x" (type $x (sub optional resource)))
    (import "y" (type (eq $x))))
  (instance (instantiate $Child3 (with "x" (type $a "t")) (with "y" (type $b "t")))))
