(component (type $R (resource (rep i32)))
  (canon resource.new $R (core func $resource.new))
  (canon resource.rep $R (core func $resource.rep))
  (core module $CM
    (import "" "resource.new" (func $resource.new (param i32) (result i32)))
    (import "" "resource.rep" (func $resource.rep (param i32) (result i32)))

    (global $handle (mut i32) (i32.const 0))
    (global $saved-rep (mut i32) (i32.const 0))

    (func (export "f") (result i32)
      (global.set $handle (call $resource.new (i32.const 123)))
      (i32.const 5)
    )
    (func (export "f-pr") (param i32)
      (global.set $saved-rep (call $resource.rep (global.get $handle)))
    )
    (func (export "check") (result i32)
      (global.get $saved-rep)
    )
  )
  (core instance $cm (instantiate $CM (with "" (instance
    (export "resource.new" (func $resource.new))
    (export "resource.rep" (func $resource.rep))
  ))))
  (func (export "f") (result u32) (canon lift
    (core func $cm "f")
    (post-return (core func $cm "f-pr"))
  ))
  (func (export "check") (result u32) (canon lift
    (core func $cm "check")
  ))
)
