(component (instance $i)
    (component $Child (import "i" (instance (export "f" (func optional)))))
    (instance (instantiate $Child (with "i" (instance $i)))))
