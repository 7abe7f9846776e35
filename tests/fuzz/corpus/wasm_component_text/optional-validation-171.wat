(component (import "i" (instance $i optional (export "f" (func))))
    (component $Child (import "f" (func)))
    (instance (instantiate $Child (with "f" (func $i "f")))))
