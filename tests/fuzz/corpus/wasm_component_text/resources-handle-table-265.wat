(component (component $Child
    (type $R' (resource (rep i32)))
    (canon resource.new $R' (core func $R.resource.new))
    (core module $M
      (import "" "new" (func $new (param i32) (result i32)))
      (func $start
        (if (i32.ne (i32.const 1) (call $new (i32.const 100))) (then unreachable))
      )
      (start $start)
    )
    (core instance (instantiate $M (with "" (instance
      (export "new" (func $R.resource.new))
    ))))
    (export "R" (type $R'))
  )
  (instance $child (instantiate $Child))
  (alias export $child "R" (type $R))
  (canon resource.drop $R (core func $R.resource.drop))
  (core module $PM
    (import "" "drop" (func $drop (param i32)))
    (func (export "drop-childs-index") (call $drop (i32.const 1)))
  )
  (core instance $pm (instantiate $PM (with "" (instance
    (export "drop" (func $R.resource.drop))
  ))))
  (func (export "drop-childs-index") (canon lift (core func $pm "drop-childs-index")))
)
