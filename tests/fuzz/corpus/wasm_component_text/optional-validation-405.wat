(component (component $A (import "f" (func optional)))
    (component $User
      (import "c" (component (import "f" (func optional)) (export "g" (func optional)))))
    (instance (instantiate $User (with "c" (component $A)))))
