(component (core module $M (global (export "g") i32 (i32.const 0)))
    (core instance $i (instantiate $M))
    (alias core export $i "g" (core global $g))
    (canon optional.present (core global $g) (core global)))
