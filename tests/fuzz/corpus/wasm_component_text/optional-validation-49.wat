(component (core module $M (func (export "f")))
    (core instance $i (instantiate $M))
    (alias core export $i "f" (core func $f))
    (canon optional.present (core func $f) (core global)))
