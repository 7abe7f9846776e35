(component (core module $M (func (export "f") (param i32)))
    (core instance $i (instantiate $M))
    (func $f (canon lift (core func $i "f")))
  )
