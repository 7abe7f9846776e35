(component (core module $M (memory (export "m") 1))
    (core instance $i (instantiate $M))
    (alias core export $i "m" (core memory $m))
    (canon optional.present (core memory $m) (core global)))
