(component (instance $k)
    (type $T (instance (export "k" (instance (export "f" (func optional))))))
    (instance (type $T) (export "k" (instance $k))))
