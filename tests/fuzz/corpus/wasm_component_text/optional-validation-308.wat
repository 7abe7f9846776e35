(component (import "f" (func $f))
    (type $T (instance (export "f" (func))))
    (instance $i (type $T) (export "f" (func $f)) (export "extra" (func $f)))
    (alias export $i "extra" (func $g)))
