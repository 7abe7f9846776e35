(component (import "x" (instance $i
      (type $I (instance
        (export "r" (type (sub resource)))))
      (export "a" (instance (type $I)))
      (export "b" (instance (type $I)))))
    (component $eq
      (import "a" (type $a (sub resource)))
      (import "b" (type (eq $a))))
    (instance (instantiate $eq
      (with "a" (type $i "a" "r"))
      (with "b" (type $i "b" "r")))))
