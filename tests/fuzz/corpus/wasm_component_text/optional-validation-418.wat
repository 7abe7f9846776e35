(component (component $A (import "f" (func)))
    (component $User (import "c" (component (import "f" (func optional)))))
    (instance (instantiate $User (with "c" (component $A)))))
