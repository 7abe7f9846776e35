(component (core module $M (func (export "f")))
    (core instance $m (instantiate $M))
    (func $f optional (canon lift (core func $m "f")))
    (export "f" (func $f) (func)))
