(component (type $T (instance (export "f" (func))))
    (instance (type $T)))
