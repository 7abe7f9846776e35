(component (import "f" (func $f))
  (import "i" (instance $i (export "f" (func))))
  (import "t" (type $t (sub resource)))
  (component $Child
    (import "f" (func optional))
    (import "i" (instance optional (export "f" (func))))
    (import "t" (type (sub optional resource)))
    (import "g" (func optional)))
  (instance (instantiate $Child
    (with "f" (func $f))
    (with "i" (instance $i))
    (with "t" (type $t)))))
