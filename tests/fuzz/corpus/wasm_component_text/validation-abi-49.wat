(component (core module $M (func (export "f") (param i32 i32)))
    (core instance $i (instantiate $M))
    (func $f (param "p" (list u8)) (canon lift (core func $i "f")))
  )
