;;! multi_memory = true

;; smoke test with no arguments and no results
(component
  (component $a
    (core module $m
      (func (export ""))
    )
    (core instance $m (instantiate $m))
    (func (export "foo") (canon lift (core func $m "")))
  )
  (instance $a (instantiate $a))

  (component $c
    (import "a" (instance $a
       (export "foo" (func))
    ))

    (core func $foo (canon lower (func $a "foo")))
    (core module $m2
      (import "" "" (func))
      (start 0)
    )
    (core instance $m2 (instantiate $m2 (with "" (instance (export "" (func $foo))))))
  )

  (instance $c (instantiate $c (with "a" (instance $a))))
)

;; boolean parameters
(component
  (component $a
    (core module $m
      (func (export "assert_true") (param i32)
        local.get 0
        i32.const 1
        i32.eq
        i32.eqz
        if unreachable end
      )
      (func (export "assert_false") (param i32)
        local.get 0
        if unreachable end
      )
      (func (export "ret-bool") (param i32) (result i32)
        local.get 0
      )
    )
    (core instance $m (instantiate $m))
    (func (export "assert-true") (param "a" bool) (canon lift (core func $m "assert_true")))
    (func (export "assert-false") (param "a" bool) (canon lift (core func $m "assert_false")))
    (func (export "ret-bool") (param "a" u32) (result bool) (canon lift (core func $m "ret-bool")))
  )
  (instance $a (instantiate $a))

  (component $c
    (import "a" (instance $a
      (export "assert-true" (func (param "a" bool)))
      (export "assert-false" (func (param "a" bool)))
      (export "ret-bool" (func (param "a" u32) (result bool)))
    ))

    (core func $assert_true (canon lower (func $a "assert-true")))
    (core func $assert_false (canon lower (func $a "assert-false")))
    (core func $ret_bool (canon lower (func $a "ret-bool")))

    (core module $m2
      (import "" "assert-true" (func $assert_true (param i32)))
      (import "" "assert-false" (func $assert_false (param i32)))
      (import "" "ret-bool" (func $ret_bool (param i32) (result i32)))

      (func $start
        (call $assert_true (i32.const 1))
        (call $assert_true (i32.const 2))
        (call $assert_true (i32.const -1))
        (call $assert_false (i32.const 0))

        (if (i32.ne (call $ret_bool (i32.const 1)) (i32.const 1))
          (then (unreachable)))
        (if (i32.ne (call $ret_bool (i32.const 2)) (i32.const 1))
          (then (unreachable)))
        (if (i32.ne (call $ret_bool (i32.const -1)) (i32.const 1))
          (then (unreachable)))
        (if (i32.ne (call $ret_bool (i32.const 0)) (i32.const 0))
          (then (unreachable)))
      )
      (start $start)
    )
    (core instance $m2 (instantiate $m2
      (with "" (instance
        (export "assert-true" (func $assert_true))
        (export "assert-false" (func $assert_false))
        (export "ret-bool" (func $ret_bool))
      ))
    ))
  )

  (instance $c (instantiate $c (with "a" (instance $a))))
)

;; lots of parameters and results
(component
  (component $a
    (type $roundtrip (func
      ;; 20 u32 params
      (param "a1" u32) (param "a2" u32) (param "a3" u32) (param "a4" u32) (param "a5" u32)
      (param "a6" u32) (param "a7" u32) (param "a8" u32) (param "a9" u32) (param "a10" u32)
      (param "a11" u32) (param "a12" u32) (param "a13" u32) (param "a14" u32) (param "a15" u32)
      (param "a16" u32) (param "a17" u32) (param "a18" u32) (param "a19" u32) (param "a20" u32)

      ;; 10 u32 results
      (result (tuple u32 u32 u32 u32 u32 u32 u32 u32 u32 u32))
    ))

    (core module $m
      (memory (export "memory") 1)
      (func (export "roundtrip") (param $src i32) (result i32)
        (local $dst i32)
        (if (i32.ne (local.get $src) (i32.const 16))
          (then (unreachable)))

        (if (i32.ne (i32.load offset=0 (local.get $src)) (i32.const 1)) (then (unreachable)))
        (if (i32.ne (i32.load offset=4 (local.get $src)) (i32.const 2)) (then (unreachable)))
        (if (i32.ne (i32.load offset=8 (local.get $src)) (i32.const 3)) (then (unreachable)))
        (if (i32.ne (i32.load offset=12 (local.get $src)) (i32.const 4)) (then (unreachable)))
        (if (i32.ne (i32.load offset=16 (local.get $src)) (i32.const 5)) (then (unreachable)))
        (if (i32.ne (i32.load offset=20 (local.get $src)) (i32.const 6)) (then (unreachable)))
        (if (i32.ne (i32.load offset=24 (local.get $src)) (i32.const 7)) (then (unreachable)))
        (if (i32.ne (i32.load offset=28 (local.get $src)) (i32.const 8)) (then (unreachable)))
        (if (i32.ne (i32.load offset=32 (local.get $src)) (i32.const 9)) (then (unreachable)))
        (if (i32.ne (i32.load offset=36 (local.get $src)) (i32.const 10)) (then (unreachable)))
        (if (i32.ne (i32.load offset=40 (local.get $src)) (i32.const 11)) (then (unreachable)))
        (if (i32.ne (i32.load offset=44 (local.get $src)) (i32.const 12)) (then (unreachable)))
        (if (i32.ne (i32.load offset=48 (local.get $src)) (i32.const 13)) (then (unreachable)))
        (if (i32.ne (i32.load offset=52 (local.get $src)) (i32.const 14)) (then (unreachable)))
        (if (i32.ne (i32.load offset=56 (local.get $src)) (i32.const 15)) (then (unreachable)))
        (if (i32.ne (i32.load offset=60 (local.get $src)) (i32.const 16)) (then (unreachable)))
        (if (i32.ne (i32.load offset=64 (local.get $src)) (i32.const 17)) (then (unreachable)))
        (if (i32.ne (i32.load offset=68 (local.get $src)) (i32.const 18)) (then (unreachable)))
        (if (i32.ne (i32.load offset=72 (local.get $src)) (i32.const 19)) (then (unreachable)))
        (if (i32.ne (i32.load offset=76 (local.get $src)) (i32.const 20)) (then (unreachable)))

        (local.set $dst (i32.const 500))

        (i32.store offset=0 (local.get $dst) (i32.const 21))
        (i32.store offset=4 (local.get $dst) (i32.const 22))
        (i32.store offset=8 (local.get $dst) (i32.const 23))
        (i32.store offset=12 (local.get $dst) (i32.const 24))
        (i32.store offset=16 (local.get $dst) (i32.const 25))
        (i32.store offset=20 (local.get $dst) (i32.const 26))
        (i32.store offset=24 (local.get $dst) (i32.const 27))
        (i32.store offset=28 (local.get $dst) (i32.const 28))
        (i32.store offset=32 (local.get $dst) (i32.const 29))
        (i32.store offset=36 (local.get $dst) (i32.const 30))

        local.get $dst
      )

      (func (export "realloc") (param i32 i32 i32 i32) (result i32)
        i32.const 16)
    )
    (core instance $m (instantiate $m))

    (func (export "roundtrip") (type $roundtrip)
      (canon lift (core func $m "roundtrip") (memory $m "memory")
        (realloc (func $m "realloc")))
    )
  )
  (instance $a (instantiate $a))

  (component $c
    (type $roundtrip (func
      ;; 20 u32 params
      (param "a1" u32) (param "a2" u32) (param "a3" u32) (param "a4" u32) (param "a5" u32)
      (param "a6" u32) (param "a7" u32) (param "a8" u32) (param "a9" u32) (param "a10" u32)
      (param "a11" u32) (param "a12" u32) (param "a13" u32) (param "a14" u32) (param "a15" u32)
      (param "a16" u32) (param "a17" u32) (param "a18" u32) (param "a19" u32) (param "a20" u32)

      ;; 10 u32 results
      (result (tuple u32 u32 u32 u32 u32 u32 u32 u32 u32 u32))
    ))

    (import "a" (instance $a
      (export "roundtrip" (func (type $roundtrip)))
    ))

    (core module $libc
      (memory (export "memory") 1)
      (func (export "realloc") (param i32 i32 i32 i32) (result i32) unreachable)
    )
    (core instance $libc (instantiate $libc))
    (core func $roundtrip
      (canon lower (func $a "roundtrip")
        (memory $libc "memory")
        (realloc (func $libc "realloc")) ;; FIXME(wasm-tools#693) should not be necessary
      )
    )

    (core module $m2
      (import "libc" "memory" (memory 1))
      (import "" "roundtrip" (func $roundtrip (param i32 i32)))

      (func $start
        (local $addr i32)
        (local $retaddr i32)

        (local.set $addr (i32.const 100))
        (call $store_many (i32.const 20) (local.get $addr))

        (local.set $retaddr (i32.const 200))
        (call $roundtrip (local.get $addr) (local.get $retaddr))

        (if (i32.ne (i32.load offset=0 (local.get $retaddr)) (i32.const 21)) (then (unreachable)))
        (if (i32.ne (i32.load offset=4 (local.get $retaddr)) (i32.const 22)) (then (unreachable)))
        (if (i32.ne (i32.load offset=8 (local.get $retaddr)) (i32.const 23)) (then (unreachable)))
        (if (i32.ne (i32.load offset=12 (local.get $retaddr)) (i32.const 24)) (then (unreachable)))
        (if (i32.ne (i32.load offset=16 (local.get $retaddr)) (i32.const 25)) (then (unreachable)))
        (if (i32.ne (i32.load offset=20 (local.get $retaddr)) (i32.const 26)) (then (unreachable)))
        (if (i32.ne (i32.load offset=24 (local.get $retaddr)) (i32.const 27)) (then (unreachable)))
        (if (i32.ne (i32.load offset=28 (local.get $retaddr)) (i32.const 28)) (then (unreachable)))
        (if (i32.ne (i32.load offset=32 (local.get $retaddr)) (i32.const 29)) (then (unreachable)))
        (if (i32.ne (i32.load offset=36 (local.get $retaddr)) (i32.const 30)) (then (unreachable)))
      )

      (func $store_many (param $amt i32) (param $addr i32)
        (local $c i32)
        (loop $loop
          (local.set $c (i32.add (local.get $c) (i32.const 1)))
          (i32.store (local.get $addr) (local.get $c))
          (local.set $addr (i32.add (local.get $addr) (i32.const 4)))

          (if (i32.ne (local.get $amt) (local.get $c)) (then (br $loop)))
        )
      )
      (start $start)
    )
    (core instance $m2 (instantiate $m2
      (with "libc" (instance $libc))
      (with "" (instance (export "roundtrip" (func $roundtrip))))
    ))
  )

  (instance $c (instantiate $c (with "a" (instance $a))))
)

;; this will require multiple adapter modules to get generated
(component
  (component $c0
    (core module $root (func (export "") (result i32)
      i32.const 0
    ))
    (core instance $root (instantiate $root))
    (func (export "thunk") (result u32) (canon lift (core func $root "")))
  )
  (instance $c0 (instantiate $c0))

  (component $c
    (import "thunk" (instance $thunk
      (export "thunk" (func (result u32)))
    ))
    (core func $import (canon lower (func $thunk "thunk")))
    (core module $reexport
      (import "" "" (func $thunk (result i32)))
      (func (export "thunk") (result i32)
        call $thunk
        i32.const 1
        i32.add)
    )
    (core instance $reexport (instantiate $reexport
      (with "" (instance
        (export "" (func $import))
      ))
    ))
    (func $export (export "thunk") (result u32)
      (canon lift (core func $reexport "thunk"))
    )
  )

  (instance $c1 (instantiate $c (with "thunk" (instance $c0))))
  (instance $c2 (instantiate $c (with "thunk" (instance $c1))))
  (instance $c3 (instantiate $c (with "thunk" (instance $c2))))
  (instance $c4 (instantiate $c (with "thunk" (instance $c3))))
  (instance $c5 (instantiate $c (with "thunk" (instance $c4))))
  (instance $c6 (instantiate $c (with "thunk" (instance $c5))))

  (component $verify
    (import "thunk" (instance $thunk
      (export "thunk" (func (result u32)))
    ))
    (core func $thunk (canon lower (func $thunk "thunk")))
    (core module $verify
      (import "" "" (func $thunk (result i32)))

      (func $start
        call $thunk
        i32.const 6
        i32.ne
        if unreachable end
      )
      (start $start)
    )
    (core instance (instantiate $verify
      (with "" (instance
        (export "" (func $thunk))
      ))
    ))
  )
  (instance (instantiate $verify (with "thunk" (instance $c6))))
)

;; Fancy case of an adapter using an adapter. Note that this is silly and
;; doesn't actually make any sense at runtime, we just shouldn't panic on a
;; valid component.
(component
  (type $tuple20 (tuple
    u32 u32 u32 u32 u32
    u32 u32 u32 u32 u32
    u32 u32 u32 u32 u32
    u32 u32 u32 u32 u32))

  (component $realloc
    (core module $realloc
      (memory (export "memory") 1)
      (func (export "realloc") (param i32 i32 i32 i32) (result i32)
        unreachable)
    )
    (core instance $realloc (instantiate $realloc))
    (func $realloc (param "a" (tuple u32 u32 u32 u32)) (result u32)
      (canon lift (core func $realloc "realloc"))
    )
    (export "realloc" (func $realloc))
  )
  (instance $realloc (instantiate $realloc))
  (core func $realloc (canon lower (func $realloc "realloc")))

  (core module $m
    (memory (export "memory") 1)
    (func (export "foo") (param i32))
  )
  (core instance $m (instantiate $m))
  (func $foo (param "a" $tuple20)
    (canon lift
      (core func $m "foo")
      (memory $m "memory")
      (realloc (func $realloc))
    )
  )

  (component $c
    (import "foo" (func $foo (param "a" $tuple20)))

    (core module $libc
      (memory (export "memory") 1)
      (func (export "realloc") (param i32 i32 i32 i32) (result i32)
        unreachable)
    )
    (core instance $libc (instantiate $libc))
    (core func $foo
      (canon lower (func $foo)
        (memory $libc "memory")
        (realloc (func $libc "realloc")) ;; FIXME(wasm-tools#693) should not be necessary
      )
    )
    (core module $something
      (import "" "foo" (func (param i32)))
    )
    (core instance (instantiate $something
      (with "" (instance
        (export "foo" (func $foo))
      ))
    ))
  )
  (instance (instantiate $c
    (with "foo" (func $foo))
  ))
)

;; Don't panic or otherwise create extraneous adapter modules when the same
;; adapter is used twice for a module's argument.
(component
  (core module $m
    (func (export "foo") (param))
  )
  (core instance $m (instantiate $m))
  (func $foo (canon lift (core func $m "foo")))

  (component $c
    (import "foo" (func $foo))
    (core func $foo (canon lower (func $foo)))

    (core module $something
      (import "" "a" (func))
      (import "" "b" (func))
    )
    (core instance (instantiate $something
      (with "" (instance
        (export "a" (func $foo))
        (export "b" (func $foo))
      ))
    ))
  )
  (instance (instantiate $c (with "foo" (func $foo))))
)

;; post-return should get invoked by the generated adapter, if specified
(component
  (component $a
    (core module $m
      (global $post_called (mut i32) (i32.const 0))
      (func (export "foo")
        ;; assert `foo-post` not called yet
        global.get $post_called
        i32.const 1
        i32.eq
        if unreachable end
      )
      (func (export "foo-post")
        ;; assert `foo-post` not called before
        global.get $post_called
        i32.const 1
        i32.eq
        if unreachable end
        ;; ... then flag as called
        i32.const 1
        global.set $post_called
      )
      (func (export "assert-post")
        global.get $post_called
        i32.const 1
        i32.ne
        if unreachable end
      )
    )
    (core instance $m (instantiate $m))
    (func (export "foo") (canon lift (core func $m "foo") (post-return (func $m "foo-post"))))
    (func (export "assert-post") (canon lift (core func $m "assert-post")))
  )
  (instance $a (instantiate $a))

  (component $c
    (import "a" (instance $a
      (export "foo" (func))
      (export "assert-post" (func))
    ))
    (core func $foo (canon lower (func $a "foo")))
    (core func $assert_post (canon lower (func $a "assert-post")))

    (core module $something
      (import "" "foo" (func $foo))
      (import "" "assert-post" (func $assert_post))

      (func $start
        call $foo
        call $assert_post
      )
      (start $start)
    )
    (core instance (instantiate $something
      (with "" (instance
        (export "foo" (func $foo))
        (export "assert-post" (func $assert_post))
      ))
    ))
  )
  (instance (instantiate $c (with "a" (instance $a))))
)

;; post-return passes the results
(component
  (component $a
    (core module $m
      (func (export "foo") (result i32) i32.const 100)
      (func (export "foo-post") (param i32)
        (if (i32.ne (local.get 0) (i32.const 100)) (then (unreachable))))
    )
    (core instance $m (instantiate $m))
    (func (export "foo") (result u32)
      (canon lift (core func $m "foo") (post-return (func $m "foo-post"))))
  )
  (instance $a (instantiate $a))

  (component $c
    (import "a" (instance $a
      (export "foo" (func (result u32)))
    ))
    (core func $foo (canon lower (func $a "foo")))

    (core module $something
      (import "" "foo" (func $foo (result i32)))
      (func $start
        (if (i32.ne (call $foo) (i32.const 100)) (then (unreachable))))
      (start $start)
    )
    (core instance (instantiate $something
      (with "" (instance
        (export "foo" (func $foo))
      ))
    ))
  )
  (instance (instantiate $c (with "a" (instance $a))))
)

;; callee retptr misaligned
(assert_trap
  (component
    (component $c1
      (core module $m
        (memory (export "memory") 1)
        (func (export "r") (result i32) i32.const 1)
      )
      (core instance $m (instantiate $m))
      (func (export "r") (result (tuple u32 u32))
        (canon lift (core func $m "r") (memory $m "memory"))
      )
    )
    (component $c2
      (import "r" (func $r (result (tuple u32 u32))))
      (core module $libc (memory (export "memory") 1))
      (core instance $libc (instantiate $libc))
      (core func $r (canon lower (func $r) (memory $libc "memory")))

      (core module $m
        (import "" "r" (func $r (param i32)))
        (func $start
          i32.const 4
          call $r
        )
        (start $start)
      )
      (core instance (instantiate $m
        (with "" (instance (export "r" (func $r))))
      ))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2 (with "r" (func $c1 "r"))))
  )
  "unaligned pointer")

;; caller retptr misaligned
(assert_trap
  (component
    (component $c1
      (core module $m
        (memory (export "memory") 1)
        (func (export "r") (result i32) i32.const 0)
      )
      (core instance $m (instantiate $m))
      (func (export "r") (result (tuple u32 u32))
        (canon lift (core func $m "r") (memory $m "memory"))
      )
    )
    (component $c2
      (import "r" (func $r (result (tuple u32 u32))))
      (core module $libc (memory (export "memory") 1))
      (core instance $libc (instantiate $libc))
      (core func $r (canon lower (func $r) (memory $libc "memory")))

      (core module $m
        (import "" "r" (func $r (param i32)))
        (func $start
          i32.const 1
          call $r
        )
        (start $start)
      )
      (core instance (instantiate $m
        (with "" (instance (export "r" (func $r))))
      ))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2 (with "r" (func $c1 "r"))))
  )
  "unaligned pointer")

;; callee argptr misaligned
(assert_trap
  (component
    (type $big (tuple u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32))

    (component $c1
      (core module $m
        (memory (export "memory") 1)
        (func (export "r") (param i32))
        (func (export "realloc") (param i32 i32 i32 i32) (result i32)
          i32.const 1)
      )
      (core instance $m (instantiate $m))
      (func (export "r") (param "a" $big)
        (canon lift (core func $m "r") (memory $m "memory") (realloc (func $m "realloc")))
      )
    )
    (component $c2
      (import "r" (func $r (param "a" $big)))
      (core module $libc
        (memory (export "memory") 1)
        (func (export "realloc") (param i32 i32 i32 i32) (result i32) unreachable)
      )
      (core instance $libc (instantiate $libc))
      (core func $r
        (canon lower (func $r)
          (memory $libc "memory")
          (realloc (func $libc "realloc")) ;; FIXME(wasm-tools#693) should not be necessary
        )
      )

      (core module $m
        (import "" "r" (func $r (param i32)))
        (func $start
          i32.const 4
          call $r
        )
        (start $start)
      )
      (core instance (instantiate $m
        (with "" (instance (export "r" (func $r))))
      ))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2 (with "r" (func $c1 "r"))))
  )
  "unaligned pointer")

;; caller argptr misaligned
(assert_trap
  (component
    (type $big (tuple u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32 u32))

    (component $c1
      (core module $m
        (memory (export "memory") 1)
        (func (export "r") (param i32))
        (func (export "realloc") (param i32 i32 i32 i32) (result i32)
          i32.const 4)
      )
      (core instance $m (instantiate $m))
      (func (export "r") (param "a" $big)
        (canon lift (core func $m "r") (memory $m "memory") (realloc (func $m "realloc")))
      )
    )
    (component $c2
      (import "r" (func $r (param "a" $big)))
      (core module $libc
        (memory (export "memory") 1)
        (func (export "realloc") (param i32 i32 i32 i32) (result i32) unreachable)
      )
      (core instance $libc (instantiate $libc))
      (core func $r
        (canon lower (func $r)
          (memory $libc "memory")
          (realloc (func $libc "realloc")) ;; FIXME(wasm-tools#693) should not be necessary
        )
      )


      (core module $m
        (import "" "r" (func $r (param i32)))
        (func $start
          i32.const 1
          call $r
        )
        (start $start)
      )
      (core instance (instantiate $m
        (with "" (instance (export "r" (func $r))))
      ))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2 (with "r" (func $c1 "r"))))
  )
  "unaligned pointer")

;; simple variant translation
(component
  (component $c1
    (type $a' (variant (case "x")))
    (export $a "a" (type $a'))
    (type $b' (variant (case "y")))
    (export $b "b" (type $b'))

    (core module $m
      (func (export "r") (param i32) (result i32)
        (if (i32.ne (local.get 0) (i32.const 0)) (then (unreachable)))
        i32.const 0
      )
    )
    (core instance $m (instantiate $m))
    (func (export "r") (param "a" $a) (result $b) (canon lift (core func $m "r")))
  )
  (component $c2
    (type $a' (variant (case "x")))
    (import "a" (type $a (eq $a')))
    (type $b' (variant (case "y")))
    (import "b" (type $b (eq $b')))

    (import "r" (func $r (param "a" $a) (result $b)))
    (core func $r (canon lower (func $r)))

    (core module $m
      (import "" "r" (func $r (param i32) (result i32)))
      (func $start
        i32.const 0
        call $r
        i32.const 0
        i32.ne
        if unreachable end
      )
      (start $start)
    )
    (core instance (instantiate $m
      (with "" (instance (export "r" (func $r))))
    ))
  )
  (instance $c1 (instantiate $c1))
  (instance $c2 (instantiate $c2
    (with "a" (type $c1 "a"))
    (with "b" (type $c1 "b"))
    (with "r" (func $c1 "r"))
  ))
)

;; invalid variant discriminant in a parameter
(assert_trap
  (component
    (component $c1
      (type $a' (variant (case "x")))
      (export $a "a" (type $a'))
      (core module $m
        (func (export "r") (param i32))
      )
      (core instance $m (instantiate $m))
      (func (export "r") (param "a" $a) (canon lift (core func $m "r")))
    )
    (component $c2
      (type $a' (variant (case "x")))
      (import "a" (type $a (eq $a')))
      (import "r" (func $r (param "a" $a)))
      (core func $r (canon lower (func $r)))

      (core module $m
        (import "" "r" (func $r (param i32)))
        (func $start
          i32.const 1
          call $r
        )
        (start $start)
      )
      (core instance (instantiate $m
        (with "" (instance (export "r" (func $r))))
      ))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2
      (with "a" (type $c1 "a"))
      (with "r" (func $c1 "r"))
    ))
  )
  "invalid variant discriminant")

;; invalid variant discriminant in a result
(assert_trap
  (component
    (component $c1
      (type $a' (variant (case "x")))
      (export $a "a" (type $a'))
      (core module $m
        (func (export "r") (result i32) i32.const 1)
      )
      (core instance $m (instantiate $m))
      (func (export "r") (result $a) (canon lift (core func $m "r")))
    )
    (component $c2
      (type $a' (variant (case "x")))
      (import "a" (type $a (eq $a')))
      (import "r" (func $r (result $a)))
      (core func $r (canon lower (func $r)))

      (core module $m
        (import "" "r" (func $r (result i32)))
        (func $start call $r drop)
        (start $start)
      )
      (core instance (instantiate $m
        (with "" (instance (export "r" (func $r))))
      ))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2
      (with "a" (type $c1 "a"))
      (with "r" (func $c1 "r"))
    ))
  )
  "invalid variant discriminant")


;; extra bits are chopped off
(component
  (component $c1
    (core module $m
      (func (export "u") (param i32)
        (if (i32.ne (local.get 0) (i32.const 0)) (then (unreachable)))
      )
      (func (export "s") (param i32)
        (if (i32.ne (local.get 0) (i32.const -1)) (then (unreachable)))
      )
    )
    (core instance $m (instantiate $m))
    (func (export "u8") (param "a" u8) (canon lift (core func $m "u")))
    (func (export "u16") (param "a" u16) (canon lift (core func $m "u")))
    (func (export "s8") (param "a" s8) (canon lift (core func $m "s")))
    (func (export "s16") (param "a" s16) (canon lift (core func $m "s")))
  )
  (component $c2
    (import "a" (instance $i
      (export "u8" (func (param "a" u8)))
      (export "s8" (func (param "a" s8)))
      (export "u16" (func (param "a" u16)))
      (export "s16" (func (param "a" s16)))
    ))

    (core func $u8 (canon lower (func $i "u8")))
    (core func $s8 (canon lower (func $i "s8")))
    (core func $u16 (canon lower (func $i "u16")))
    (core func $s16 (canon lower (func $i "s16")))

    (core module $m
      (import "" "u8" (func $u8 (param i32)))
      (import "" "s8" (func $s8 (param i32)))
      (import "" "u16" (func $u16 (param i32)))
      (import "" "s16" (func $s16 (param i32)))

      (func $start
        (call $u8 (i32.const 0))
        (call $u8 (i32.const 0xff00))
        (call $s8 (i32.const -1))
        (call $s8 (i32.const 0xff))
        (call $s8 (i32.const 0xffff))

        (call $u16 (i32.const 0))
        (call $u16 (i32.const 0xff0000))
        (call $s16 (i32.const -1))
        (call $s16 (i32.const 0xffff))
        (call $s16 (i32.const 0xffffff))
      )
      (start $start)
    )
    (core instance (instantiate $m
      (with "" (instance
        (export "u8" (func $u8))
        (export "s8" (func $s8))
        (export "u16" (func $u16))
        (export "s16" (func $s16))
      ))
    ))
  )
  (instance $c1 (instantiate $c1))
  (instance $c2 (instantiate $c2 (with "a" (instance $c1))))
)

;; translation of locals between different types
(component
  (component $c1
    (type $a' (variant (case "a" u8) (case "b" float32)))
    (type $b' (variant (case "a" u16) (case "b" s64)))
    (type $c' (variant (case "a" u64) (case "b" float64)))
    (type $d' (variant (case "a" float32) (case "b" float64)))
    (type $e' (variant (case "a" float32) (case "b" s64)))
    (export $a "t-a" (type $a'))
    (export $b "t-b" (type $b'))
    (export $c "t-c" (type $c'))
    (export $d "t-d" (type $d'))
    (export $e "t-e" (type $e'))

    (type $func_a (func (param "x" bool) (param "a" $a)))
    (type $func_b (func (param "x" bool) (param "b" $b)))
    (type $func_c (func (param "x" bool) (param "c" $c)))
    (type $func_d (func (param "x" bool) (param "d" $d)))
    (type $func_e (func (param "x" bool) (param "e" $d)))

    (core module $m
      (func (export "a") (param i32 i32 i32)
        (i32.eqz (local.get 0))
        if
          (if (i32.ne (local.get 1) (i32.const 0)) (then (unreachable)))
          (if (i32.ne (local.get 2) (i32.const 2)) (then (unreachable)))
        else
          (if (i32.ne (local.get 1) (i32.const 1)) (then (unreachable)))
          (if (f32.ne (f32.reinterpret_i32 (local.get 2)) (f32.const 3)) (then (unreachable)))
        end
      )
      (func (export "b") (param i32 i32 i64)
        (i32.eqz (local.get 0))
        if
          (if (i32.ne (local.get 1) (i32.const 0)) (then (unreachable)))
          (if (i64.ne (local.get 2) (i64.const 4)) (then (unreachable)))
        else
          (if (i32.ne (local.get 1) (i32.const 1)) (then (unreachable)))
          (if (i64.ne (local.get 2) (i64.const 5)) (then (unreachable)))
        end
      )
      (func (export "c") (param i32 i32 i64)
        (i32.eqz (local.get 0))
        if
          (if (i32.ne (local.get 1) (i32.const 0)) (then (unreachable)))
          (if (i64.ne (local.get 2) (i64.const 6)) (then (unreachable)))
        else
          (if (i32.ne (local.get 1) (i32.const 1)) (then (unreachable)))
          (if (f64.ne (f64.reinterpret_i64 (local.get 2)) (f64.const 7)) (then (unreachable)))
        end
      )
      (func (export "d") (param i32 i32 i64)
        (i32.eqz (local.get 0))
        if
          (if (i32.ne (local.get 1) (i32.const 0)) (then (unreachable)))
          (if (f32.ne (f32.reinterpret_i32 (i32.wrap_i64 (local.get 2))) (f32.const 8)) (then (unreachable)))
        else
          (if (i32.ne (local.get 1) (i32.const 1)) (then (unreachable)))
          (if (f64.ne (f64.reinterpret_i64 (local.get 2)) (f64.const 9)) (then (unreachable)))
        end
      )
      (func (export "e") (param i32 i32 i64)
        (i32.eqz (local.get 0))
        if
          (if (i32.ne (local.get 1) (i32.const 0)) (then (unreachable)))
          (if (f32.ne (f32.reinterpret_i32 (i32.wrap_i64 (local.get 2))) (f32.const 10)) (then (unreachable)))
        else
          (if (i32.ne (local.get 1) (i32.const 1)) (then (unreachable)))
          (if (i64.ne (local.get 2) (i64.const 11)) (then (unreachable)))
        end
      )
    )
    (core instance $m (instantiate $m))
    (func (export "a") (type $func_a) (canon lift (core func $m "a")))
    (func (export "b") (type $func_b) (canon lift (core func $m "b")))
    (func (export "c") (type $func_c) (canon lift (core func $m "c")))
    (func (export "d") (type $func_d) (canon lift (core func $m "d")))
    (func (export "e") (type $func_e) (canon lift (core func $m "e")))
  )
  (component $c2
    (import "a" (instance $i
      (type $a' (variant (case "a" u8) (case "b" float32)))
      (type $b' (variant (case "a" u16) (case "b" s64)))
      (type $c' (variant (case "a" u64) (case "b" float64)))
      (type $d' (variant (case "a" float32) (case "b" float64)))
      (type $e' (variant (case "a" float32) (case "b" s64)))
      (export "t-a" (type $a (eq $a')))
      (export "t-b" (type $b (eq $b')))
      (export "t-c" (type $c (eq $c')))
      (export "t-d" (type $d (eq $d')))
      (export "t-e" (type $e (eq $e')))
      (type $func_a (func (param "x" bool) (param "a" $a)))
      (type $func_b (func (param "x" bool) (param "b" $b)))
      (type $func_c (func (param "x" bool) (param "c" $c)))
      (type $func_d (func (param "x" bool) (param "d" $d)))
      (type $func_e (func (param "x" bool) (param "e" $d)))

      (export "a" (func (type $func_a)))
      (export "b" (func (type $func_b)))
      (export "c" (func (type $func_c)))
      (export "d" (func (type $func_d)))
      (export "e" (func (type $func_e)))
    ))

    (core func $a (canon lower (func $i "a")))
    (core func $b (canon lower (func $i "b")))
    (core func $c (canon lower (func $i "c")))
    (core func $d (canon lower (func $i "d")))
    (core func $e (canon lower (func $i "e")))

    (core module $m
      (import "" "a" (func $a (param i32 i32 i32)))
      (import "" "b" (func $b (param i32 i32 i64)))
      (import "" "c" (func $c (param i32 i32 i64)))
      (import "" "d" (func $d (param i32 i32 i64)))
      (import "" "e" (func $e (param i32 i32 i64)))

      (func $start
                                                ;; upper bits should get masked
        (call $a (i32.const 0) (i32.const 0) (i32.const 0xff_02))
        (call $a (i32.const 1) (i32.const 1) (i32.reinterpret_f32 (f32.const 3)))

                                                ;; upper bits should get masked
        (call $b (i32.const 0) (i32.const 0) (i64.const 0xff_00_04))
        (call $b (i32.const 1) (i32.const 1) (i64.const 5))

        (call $c (i32.const 0) (i32.const 0) (i64.const 6))
        (call $c (i32.const 1) (i32.const 1) (i64.reinterpret_f64 (f64.const 7)))

        (call $d (i32.const 0) (i32.const 0) (i64.extend_i32_u (i32.reinterpret_f32 (f32.const 8))))
        (call $d (i32.const 1) (i32.const 1) (i64.reinterpret_f64 (f64.const 9)))

        (call $e (i32.const 0) (i32.const 0) (i64.extend_i32_u (i32.reinterpret_f32 (f32.const 10))))
        (call $e (i32.const 1) (i32.const 1) (i64.const 11))
      )
      (start $start)
    )
    (core instance (instantiate $m
      (with "" (instance
        (export "a" (func $a))
        (export "b" (func $b))
        (export "c" (func $c))
        (export "d" (func $d))
        (export "e" (func $e))
      ))
    ))
  )
  (instance $c1 (instantiate $c1))
  (instance $c2 (instantiate $c2 (with "a" (instance $c1))))
)

;; different size variants
(component
  (component $c1
    (type $a' (variant
      (case "a")
      (case "b" float32)
      (case "c" (tuple float32 u32))
      (case "d" (tuple float32 u64 u8))
    ))
    (export $a "t-a" (type $a'))

    (core module $m
      (func (export "a") (param i32 i32 f32 i64 i32)
        (if (i32.eq (local.get 0) (i32.const 0))
          (then (block
            (if (i32.ne (local.get 1) (i32.const 0)) (then (unreachable)))
            (if (f32.ne (local.get 2) (f32.const 0)) (then (unreachable)))
            (if (i64.ne (local.get 3) (i64.const 0)) (then (unreachable)))
            (if (i32.ne (local.get 4) (i32.const 0)) (then (unreachable)))
          ))
        )
        (if (i32.eq (local.get 0) (i32.const 1))
          (then (block
            (if (i32.ne (local.get 1) (i32.const 1)) (then (unreachable)))
            (if (f32.ne (local.get 2) (f32.const 1)) (then (unreachable)))
            (if (i64.ne (local.get 3) (i64.const 0)) (then (unreachable)))
            (if (i32.ne (local.get 4) (i32.const 0)) (then (unreachable)))
          ))
        )
        (if (i32.eq (local.get 0) (i32.const 2))
          (then (block
            (if (i32.ne (local.get 1) (i32.const 2)) (then (unreachable)))
            (if (f32.ne (local.get 2) (f32.const 2)) (then (unreachable)))
            (if (i64.ne (local.get 3) (i64.const 2)) (then (unreachable)))
            (if (i32.ne (local.get 4) (i32.const 0)) (then (unreachable)))
          ))
        )
        (if (i32.eq (local.get 0) (i32.const 3))
          (then (block
            (if (i32.ne (local.get 1) (i32.const 3)) (then (unreachable)))
            (if (f32.ne (local.get 2) (f32.const 3)) (then (unreachable)))
            (if (i64.ne (local.get 3) (i64.const 3)) (then (unreachable)))
            (if (i32.ne (local.get 4) (i32.const 3)) (then (unreachable)))
          ))
        )
        (if (i32.gt_u (local.get 0) (i32.const 3))
          (then (unreachable)))
      )
    )
    (core instance $m (instantiate $m))
    (func (export "a") (param "x" u8) (param "a" $a) (canon lift (core func $m "a")))
  )
  (component $c2
    (import "a" (instance $i
      (type $a' (variant
        (case "a")
        (case "b" float32)
        (case "c" (tuple float32 u32))
        (case "d" (tuple float32 u64 u8))
      ))
      (export "t-a" (type $a (eq $a')))
      (export "a" (func (param "x" u8) (param "a" $a)))
    ))

    (core func $a (canon lower (func $i "a")))

    (core module $m
      (import "" "a" (func $a (param i32 i32 f32 i64 i32)))

      (func $start
        ;; variant a
        (call $a
          (i32.const 0)
          (i32.const 0)
          (f32.const 0)
          (i64.const 0)
          (i32.const 0))
        ;; variant b
        (call $a
          (i32.const 1)
          (i32.const 1)
          (f32.const 1)
          (i64.const 0)
          (i32.const 0))
        ;; variant c
        (call $a
          (i32.const 2)
          (i32.const 2)
          (f32.const 2)
          (i64.const 2)
          (i32.const 0))
        ;; variant d
        (call $a
          (i32.const 3)
          (i32.const 3)
          (f32.const 3)
          (i64.const 3)
          (i32.const 3))
      )
      (start $start)
    )
    (core instance (instantiate $m
      (with "" (instance
        (export "a" (func $a))
      ))
    ))
  )
  (instance $c1 (instantiate $c1))
  (instance $c2 (instantiate $c2 (with "a" (instance $c1))))
)

;; roundtrip some valid chars
(component
  (component $c1
    (core module $m
      (func (export "a") (param i32) (result i32) local.get 0)
    )
    (core instance $m (instantiate $m))
    (func (export "a") (param "a" char) (result char) (canon lift (core func $m "a")))
  )
  (component $c2
    (import "a" (instance $i
      (export "a" (func (param "a" char) (result char)))
    ))

    (core func $a (canon lower (func $i "a")))

    (core module $m
      (import "" "a" (func $a (param i32) (result i32)))

      (func $start
        (call $roundtrip (i32.const 0))
        (call $roundtrip (i32.const 0xab))
        (call $roundtrip (i32.const 0xd7ff))
        (call $roundtrip (i32.const 0xe000))
        (call $roundtrip (i32.const 0x10ffff))
      )
      (func $roundtrip (export "roundtrip") (param i32)
        local.get 0
        call $a
        local.get 0
        i32.ne
        if unreachable end
      )
      (start $start)
    )
    (core instance $m (instantiate $m
      (with "" (instance
        (export "a" (func $a))
      ))
    ))

    (func (export "roundtrip") (param "a" char) (canon lift (core func $m "roundtrip")))
  )
  (instance $c1 (instantiate $c1))
  (instance $c2 (instantiate $c2 (with "a" (instance $c1))))

  (export "roundtrip" (func $c2 "roundtrip"))
)

(assert_return (invoke "roundtrip" (char.const "x")))
(assert_return (invoke "roundtrip" (char.const "⛳")))
(assert_return (invoke "roundtrip" (char.const "🍰")))

;; invalid chars
(assert_trap
  (component
    (component $c1
      (core module $m (func (export "a") (param i32)))
      (core instance $m (instantiate $m))
      (func (export "a") (param "a" char) (canon lift (core func $m "a")))
    )
    (component $c2
      (import "a" (instance $i (export "a" (func (param "a" char)))))
      (core func $a (canon lower (func $i "a")))
      (core module $m
        (import "" "a" (func $a (param i32)))
        (func $start (call $a (i32.const 0xd800)))
        (start $start)
      )
      (core instance (instantiate $m (with "" (instance (export "a" (func $a))))))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2 (with "a" (instance $c1))))
  )
  "invalid `char` bit pattern")
(assert_trap
  (component
    (component $c1
      (core module $m (func (export "a") (param i32)))
      (core instance $m (instantiate $m))
      (func (export "a") (param "a" char) (canon lift (core func $m "a")))
    )
    (component $c2
      (import "a" (instance $i (export "a" (func (param "a" char)))))
      (core func $a (canon lower (func $i "a")))
      (core module $m
        (import "" "a" (func $a (param i32)))
        (func $start (call $a (i32.const 0xdfff)))
        (start $start)
      )
      (core instance (instantiate $m (with "" (instance (export "a" (func $a))))))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2 (with "a" (instance $c1))))
  )
  "invalid `char` bit pattern")
(assert_trap
  (component
    (component $c1
      (core module $m (func (export "a") (param i32)))
      (core instance $m (instantiate $m))
      (func (export "a") (param "a" char) (canon lift (core func $m "a")))
    )
    (component $c2
      (import "a" (instance $i (export "a" (func (param "a" char)))))
      (core func $a (canon lower (func $i "a")))
      (core module $m
        (import "" "a" (func $a (param i32)))
        (func $start (call $a (i32.const 0x110000)))
        (start $start)
      )
      (core instance (instantiate $m (with "" (instance (export "a" (func $a))))))
    )
    (instance $c1 (instantiate $c1))
    (instance $c2 (instantiate $c2 (with "a" (instance $c1))))
  )
  "invalid `char` bit pattern")

;; test that flags get their upper bits all masked off
(component
  (type $f1' (flags "f1"))
  (type $f8' (flags "f1" "f2" "f3" "f4" "f5" "f6" "f7" "f8"))
  (type $f9' (flags "f1" "f2" "f3" "f4" "f5" "f6" "f7" "f8" "f9"))
  (type $f16' (flags
    "f1" "f2" "f3" "f4" "f5" "f6" "f7" "f8"
    "g1" "g2" "g3" "g4" "g5" "g6" "g7" "g8"
  ))
  (type $f17' (flags
    "f1" "f2" "f3" "f4" "f5" "f6" "f7" "f8"
    "g1" "g2" "g3" "g4" "g5" "g6" "g7" "g8"
    "g9"
  ))
  (type $f32' (flags
    "f1" "f2" "f3" "f4" "f5" "f6" "f7" "f8"
    "g1" "g2" "g3" "g4" "g5" "g6" "g7" "g8"
    "h1" "h2" "h3" "h4" "h5" "h6" "h7" "h8"
    "i1" "i2" "i3" "i4" "i5" "i6" "i7" "i8"
  ))

  (component $c1
    (export $f1 "t-f1" (type $f1'))
    (export $f8 "t-f8" (type $f8'))
    (export $f9 "t-f9" (type $f9'))
    (export $f16 "t-f16" (type $f16'))
    (export $f17 "t-f17" (type $f17'))
    (export $f32 "t-f32" (type $f32'))
    (core module $m
      (func (export "f1") (param i32)
        (if (i32.ne (local.get 0) (i32.const 0x1)) (then (unreachable)))
      )
      (func (export "f8") (param i32)
        (if (i32.ne (local.get 0) (i32.const 0x11)) (then (unreachable)))
      )
      (func (export "f9") (param i32)
        (if (i32.ne (local.get 0) (i32.const 0x111)) (then (unreachable)))
      )
      (func (export "f16") (param i32)
        (if (i32.ne (local.get 0) (i32.const 0x1111)) (then (unreachable)))
      )
      (func (export "f17") (param i32)
        (if (i32.ne (local.get 0) (i32.const 0x11111)) (then (unreachable)))
      )
      (func (export "f32") (param i32)
        (if (i32.ne (local.get 0) (i32.const 0x11111111)) (then (unreachable)))
      )
    )
    (core instance $m (instantiate $m))
    (func (export "f1") (param "a" $f1) (canon lift (core func $m "f1")))
    (func (export "f8") (param "a" $f8) (canon lift (core func $m "f8")))
    (func (export "f9") (param "a" $f9) (canon lift (core func $m "f9")))
    (func (export "f16") (param "a" $f16) (canon lift (core func $m "f16")))
    (func (export "f17") (param "a" $f17) (canon lift (core func $m "f17")))
    (func (export "f32") (param "a" $f32) (canon lift (core func $m "f32")))
  )
  (instance $c1 (instantiate $c1))

  (component $c2
    (import "a" (instance $i
      (export "t-f1" (type $f1 (eq $f1')))
      (export "t-f8" (type $f8 (eq $f8')))
      (export "t-f9" (type $f9 (eq $f9')))
      (export "t-f16" (type $f16 (eq $f16')))
      (export "t-f17" (type $f17 (eq $f17')))
      (export "t-f32" (type $f32 (eq $f32')))
      (export "f1" (func (param "a" $f1)))
      (export "f8" (func (param "a" $f8)))
      (export "f9" (func (param "a" $f9)))
      (export "f16" (func (param "a" $f16)))
      (export "f17" (func (param "a" $f17)))
      (export "f32" (func (param "a" $f32)))
    ))
    (core func $f1 (canon lower (func $i "f1")))
    (core func $f8 (canon lower (func $i "f8")))
    (core func $f9 (canon lower (func $i "f9")))
    (core func $f16 (canon lower (func $i "f16")))
    (core func $f17 (canon lower (func $i "f17")))
    (core func $f32 (canon lower (func $i "f32")))

    (core module $m
      (import "" "f1" (func $f1 (param i32)))
      (import "" "f8" (func $f8 (param i32)))
      (import "" "f9" (func $f9 (param i32)))
      (import "" "f16" (func $f16 (param i32)))
      (import "" "f17" (func $f17 (param i32)))
      (import "" "f32" (func $f32 (param i32)))

      (func $start
        (call $f1 (i32.const 0xffffff01))
        (call $f8 (i32.const 0xffffff11))
        (call $f9 (i32.const 0xffffff11))
        (call $f16 (i32.const 0xffff1111))
        (call $f17 (i32.const 0xffff1111))
        (call $f32 (i32.const 0x11111111))
      )

      (start $start)
    )
    (core instance $m (instantiate $m
      (with "" (instance
        (export "f1" (func $f1))
        (export "f8" (func $f8))
        (export "f9" (func $f9))
        (export "f16" (func $f16))
        (export "f17" (func $f17))
        (export "f32" (func $f32))
      ))
    ))
  )
  (instance (instantiate $c2 (with "a" (instance $c1))))
)

;; Adapters are used slightly out-of-order here to stress the internals of
;; dependencies between adapters.
(component
  (core module $m
    (func (export "execute"))
    (func (export "realloc") (param i32 i32 i32 i32) (result i32) unreachable)
    (memory (export "memory") 1)
  )

  (component $root
    (core instance $m (instantiate $m))
    (func (export "execute")
      (canon lift (core func $m "execute"))
    )
  )
  (component $c
    (import "backend" (instance $i
      (export "execute" (func))
    ))
    (core module $shim2 (import "" "0" (func)))
    (core instance $m (instantiate $m))

    ;; This adapter, when fused with itself on the second instantiation of this
    ;; component, will depended on the prior instance `$m` so it which means
    ;; that the adapter module containing this must be placed in the right
    ;; location.
    (core func $execute
      (canon lower (func $i "execute") (memory $m "memory") (realloc (func $m "realloc")))
    )
    (core instance (instantiate $shim2
      (with "" (instance
        (export "0" (func $execute))
      ))
    ))
    (func (export "execute") (canon lift (core func $m "execute")))
  )
  (instance $root (instantiate $root))
  (instance $c1 (instantiate $c (with "backend" (instance $root))))
  (instance $c2 (instantiate $c (with "backend" (instance $c1))))
)
