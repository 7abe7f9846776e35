(component (component $A (import "f" (func optional)))
    (component $User (import "c" (component)))
    (instance (instantiate $User (with "c" (component $A)))))
