(component (canon backpressure.inc (core func $bp.inc))
  (canon backpressure.dec (core func $bp.dec))
  (core module $CM
    (import "" "bp.inc" (func $bp.inc))
    (import "" "bp.dec" (func $bp.dec))

    (func (export "f") (result i32)
      (i32.const 11)
    )
    (func (export "f-pr") (param i32)
      (call $bp.inc)
      (call $bp.dec)
    )
  )
  (core instance $cm (instantiate $CM (with "" (instance
    (export "bp.inc" (func $bp.inc))
    (export "bp.dec" (func $bp.dec))
  ))))
  (func (export "f") (result u32) (canon lift
    (core func $cm "f")
    (post-return (core func $cm "f-pr"))
  ))
)
