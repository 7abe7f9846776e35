(component $C (type $R (resource (rep i32)))
    (type $IT (instance (export "T2" (type (sub resource)))))
    (instance $i (type $IT) (export "T2" (type $R)))
    (component $Child
      (import "a" (type $a (sub resource)))
      (import "b" (type (eq $a))))
    (instance (instantiate $Child (with "a" (type $R)) (with "b" (type $i "T2")))))
