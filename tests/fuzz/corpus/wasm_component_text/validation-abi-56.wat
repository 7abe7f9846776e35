(component (core module $M (func (export "f") (result i32) unreachable))
    (core instance $i (instantiate $M))
    (func $f (result (tuple s8 u8)) (canon lift (core func $i "f")))
  )
