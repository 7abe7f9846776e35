(component (import "f" (func $f optional))
    (component $Child (import "f" (func)))
    (instance (instantiate $Child (with "f" (func $f)))))
