(component (type $r (resource (rep i32)))
  (core func $resource.new (canon resource.new $r))
  (core func $resource.rep (canon resource.rep $r))

  (core module $DM
    (import "" "resource.new" (func $resource.new (param i32) (result i32)))
    (import "" "resource.rep" (func $resource.rep (param i32) (result i32)))

    (global $g (mut i32) (i32.const 0))

    (func (export "run")
      (global.set $g (call $resource.new (i32.const 42)))
    )
    (func (export "post-return")
      (i32.eq
        (call $resource.rep (global.get $g))
        (i32.const 42))
      if return end
      unreachable
    )
  )
  (core instance $dm (instantiate $DM (with "" (instance
    (export "resource.new" (func $resource.new))
    (export "resource.rep" (func $resource.rep))
  ))))
  (func (export "run")
    (canon lift (core func $dm "run") (post-return (core func $dm "post-return"))))
)
