(component (component
    (core module $M
      (global (export "g") i32 (i32.const 0))
      (global (export "gm") (mut i64) (i64.const 0)))
    (core instance $m (instantiate $M))
    (alias core export $m "g" (core global $g))
    (alias core export $m "gm" (core global $gm))
    (core module $N
      (import "" "g" (global i32))
      (import "" "gm" (global (mut i64))))
    (core instance (instantiate $N (with "" (instance
      (export "g" (global $g))
      (export "gm" (global $gm))))))
    (core instance (instantiate $N (with "" (instance
      (export "g" (global $m "g"))
      (export "gm" (global $m "gm"))))))
  )
)
