(component (import "host" (instance $host
    (export "resource1" (type $r (sub resource)))
    (export "[constructor]resource1"
      (func (param "r" u32) (result (own $r))))
    (export "[method]resource1.never-return"
      (func async (param "self" (borrow $r))))
  ))
  (alias export $host "resource1" (type $r))
  (alias export $host "[constructor]resource1" (func $ctor))
  (alias export $host "[method]resource1.never-return" (func $never-return))

  (core func $ctor (canon lower (func $ctor)))
  (core func $never-return (canon lower (func $never-return) async))
  (core func $resource.drop (canon resource.drop $r))

  (core module $m
    (import "" "ctor" (func $ctor (param i32) (result i32)))
    (import "" "never-return" (func $never-return (param i32) (result i32)))
    (import "" "resource.drop" (func $resource.drop (param i32)))
    (func (export "f")
      (local $r i32)
      (local.set $r (call $ctor (i32.const 300)))
      ;; Expect the subtask to be STARTED.
      (if (i32.ne (i32.const 1)
            (i32.and (call $never-return (local.get $r)) (i32.const 0xf)))
        (then unreachable))
      (call $resource.drop (local.get $r))
      unreachable)
  )
  (core instance $i (instantiate $m
    (with "" (instance
      (export "ctor" (func $ctor))
      (export "never-return" (func $never-return))
      (export "resource.drop" (func $resource.drop))
    ))
  ))
  (func (export "f") async (canon lift (core func $i "f")))
)
