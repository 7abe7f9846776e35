(component (import "i" (instance $i
      (export "t" (type (sub resource)))))
    (alias export $i "t" (type $t))
    (import "[method]t.foo" (func (param "self" (borrow $t)))))
