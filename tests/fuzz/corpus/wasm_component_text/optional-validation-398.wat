(component (component $A (import "f" (func $f optional)) (export "g" (func $f)))
  (component $User
    (import "c" (component (import "f" (func optional)) (export "g" (func optional)))))
  (instance (instantiate $User (with "c" (component $A)))))
