(component (component $C
    (core module $M
      (memory (export "mem") 1)
      (global $next (mut i32) (i32.const 1024))
      (func (export "realloc") (param $old i32) (param $osize i32) (param $align i32) (param $nsize i32) (result i32)
        (local $r i32)
        ;; shrinking realloc: keep the (8-aligned) allocation in place
        (if (i32.and (i32.ne (local.get $old) (i32.const 0))
                     (i32.le_u (local.get $nsize) (local.get $osize)))
          (then (return (local.get $old))))
        ;; fresh 8-aligned bump allocation
        (global.set $next (i32.and (i32.add (global.get $next) (i32.const 7)) (i32.const -8)))
        (local.set $r (global.get $next))
        (global.set $next (i32.add (global.get $next) (local.get $nsize)))
        ;; growing realloc must preserve the old contents
        (if (i32.ne (local.get $old) (i32.const 0))
          (then (memory.copy (local.get $r) (local.get $old) (local.get $osize))))
        (local.get $r))

      ;; response "ok☃🍰" utf8 = 6F 6B E2 98 83 F0 9F 8D B0 (9 bytes)
      (data (i32.const 64) "\6f\6b\e2\98\83\f0\9f\8d\b0")

      ;; expect "hö☃🍰" utf8 = 68 C3 B6 E2 98 83 F0 9F 8D B0 (10 bytes)
      (func (export "join") (param $ptr i32) (param $len i32) (result i32)
        (if (i32.ne (local.get $len) (i32.const 10)) (then unreachable))
        (if (i64.ne (i64.load (local.get $ptr)) (i64.const 0x9FF08398E2B6C368)) (then unreachable))
        (if (i32.ne (i32.load16_u offset=8 (local.get $ptr)) (i32.const 0xB08D)) (then unreachable))
        (i32.store (i32.const 0) (i32.const 64))
        (i32.store (i32.const 4) (i32.const 9))
        (i32.const 0))

      ;; expect "" (0 bytes); respond "" as (ptr=0, len=0)
      (func (export "empty") (param $ptr i32) (param $len i32) (result i32)
        (if (i32.ne (local.get $len) (i32.const 0)) (then unreachable))
        (i32.store (i32.const 0) (i32.const 0))
        (i32.store (i32.const 4) (i32.const 0))
        (i32.const 0))
    )
    (core instance $m (instantiate $M))
    (func (export "join") (param "s" string) (result string)
      (canon lift (core func $m "join") string-encoding=utf8
        (memory (core memory $m "mem")) (realloc (core func $m "realloc"))))
    (func (export "empty") (param "s" string) (result string)
      (canon lift (core func $m "empty") string-encoding=utf8
        (memory (core memory $m "mem")) (realloc (core func $m "realloc"))))
  )

  (component $D
    (import "join" (func $join (param "s" string) (result string)))
    (import "empty" (func $empty (param "s" string) (result string)))
    (core module $Libc
      (memory (export "mem") 1)
      (global $next (mut i32) (i32.const 1024))
      (func (export "realloc") (param $old i32) (param $osize i32) (param $align i32) (param $nsize i32) (result i32)
        (local $r i32)
        (if (i32.and (i32.ne (local.get $old) (i32.const 0))
                     (i32.le_u (local.get $nsize) (local.get $osize)))
          (then (return (local.get $old))))
        (global.set $next (i32.and (i32.add (global.get $next) (i32.const 7)) (i32.const -8)))
        (local.set $r (global.get $next))
        (global.set $next (i32.add (global.get $next) (local.get $nsize)))
        (if (i32.ne (local.get $old) (i32.const 0))
          (then (memory.copy (local.get $r) (local.get $old) (local.get $osize))))
        (local.get $r))
    )
    (core instance $libc (instantiate $Libc))
    (core func $join' (canon lower (func $join) string-encoding=utf16
      (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
    (core func $empty' (canon lower (func $empty) string-encoding=utf16
      (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
    (core module $Main
      (import "" "mem" (memory 1))
      (import "" "join" (func $join (param i32 i32 i32)))
      (import "" "empty" (func $empty (param i32 i32 i32)))

      ;; argument "hö☃🍰" utf16 = 0068 00F6 2603 D83C DF70 (5 code units)
      (data (i32.const 16) "\68\00\f6\00\03\26\3c\d8\70\df")

      (func (export "run") (result i32)
        (local $p i32)
        (call $join (i32.const 16) (i32.const 5) (i32.const 8))
        ;; expect "ok☃🍰" utf16 = 006F 006B 2603 D83C DF70 (5 code units)
        (local.set $p (i32.load (i32.const 8)))
        (if (i32.ne (i32.load (i32.const 12)) (i32.const 5)) (then unreachable))
        (if (i64.ne (i64.load (local.get $p)) (i64.const 0xD83C2603006B006F)) (then unreachable))
        (if (i32.ne (i32.load16_u offset=8 (local.get $p)) (i32.const 0xDF70)) (then unreachable))
        (call $empty (i32.const 16) (i32.const 0) (i32.const 8))
        (if (i32.ne (i32.load (i32.const 12)) (i32.const 0)) (then unreachable))
        (i32.const 42))
    )
    (core instance $main (instantiate $Main (with "" (instance
      (export "mem" (memory $libc "mem"))
      (export "join" (func $join'))
      (export "empty" (func $empty'))
    ))))
    (func (export "run") (result u32) (canon lift (core func $main "run")))
  )

  (instance $c (instantiate $C))
  (instance $d (instantiate $D
    (with "join" (func $c "join"))
    (with "empty" (func $c "empty"))
  ))
  (func (export "run") (alias export $d "run"))
)
