(component (core module $M (table (export "t") 1 funcref))
    (core instance $i (instantiate $M))
    (alias core export $i "t" (core table $t))
    (canon optional.present (core table $t) (core global)))
