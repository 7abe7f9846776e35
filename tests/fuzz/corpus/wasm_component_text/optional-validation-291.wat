(component (import "f" (func $f optional))
    (type $T (instance (export "f" (func))))
    (instance (type $T) (export "f" (func $f))))
