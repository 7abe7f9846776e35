(component (import "host" (instance $host
    (export "resource1" (type $r (sub resource)))
    (export "[constructor]resource1"
      (func (param "r" u32) (result (own $r))))
    (export "never-return" (func async))
  ))
  (alias export $host "resource1" (type $r))
  (alias export $host "[constructor]resource1" (func $ctor))
  (alias export $host "never-return" (func $never-return))

  ;; `call` blocks forever in a sync-lowered call to the host.
  (component $A
    (import "never-return" (func $never-return async))
    (core func $never-return (canon lower (func $never-return)))
    (core module $m
      (import "" "never-return" (func $never-return))
      (func (export "call") (result i32)
        (call $never-return)
        i32.const 0 (; EXIT ;))
      (func (export "callback") (param i32 i32 i32) (result i32)
        unreachable)
    )
    (core instance $i (instantiate $m
      (with "" (instance
        (export "never-return" (func $never-return))
      ))
    ))
    (func (export "call") async
      (canon lift (core func $i "call")
        async (callback (core func $i "callback"))))
  )
  (instance $a (instantiate $A (with "never-return" (func $never-return))))

  ;; `call` starts a subtask in `$A`, then drops its borrow and returns
  ;; without waiting for the subtask.
  (component $B
    (import "r" (type $r (sub resource)))
    (import "f" (func $f async))
    (core func $f (canon lower (func $f) async))
    (core func $task.return (canon task.return))
    (core func $resource.drop (canon resource.drop $r))
    (core module $m
      (import "" "f" (func $f (result i32)))
      (import "" "task.return" (func $task.return))
      (import "" "resource.drop" (func $resource.drop (param i32)))
      (func (export "call") (param i32) (result i32)
        ;; Expect the subtask to be STARTED.
        (if (i32.ne (i32.const 1) (i32.and (call $f) (i32.const 0xf)))
          (then unreachable))
        (call $resource.drop (local.get 0))
        (call $task.return)
        i32.const 0 (; EXIT ;))
      (func (export "callback") (param i32 i32 i32) (result i32)
        unreachable)
    )
    (core instance $i (instantiate $m
      (with "" (instance
        (export "f" (func $f))
        (export "task.return" (func $task.return))
        (export "resource.drop" (func $resource.drop))
      ))
    ))
    (func (export "call") async (param "x" (borrow $r))
      (canon lift (core func $i "call")
        async (callback (core func $i "callback"))))
  )
  (instance $b (instantiate $B
    (with "r" (type $r))
    (with "f" (func $a "call"))
  ))

  (core func $ctor (canon lower (func $ctor)))
  (core func $call (canon lower (func $b "call")))
  (core func $resource.drop (canon resource.drop $r))
  (core module $m
    (import "" "ctor" (func $ctor (param i32) (result i32)))
    (import "" "call" (func $call (param i32)))
    (import "" "resource.drop" (func $resource.drop (param i32)))
    (func (export "run")
      (local $r i32)
      (local.set $r (call $ctor (i32.const 3)))
      (call $call (local.get $r))
      (call $resource.drop (local.get $r)))
  )
  (core instance $i (instantiate $m
    (with "" (instance
      (export "ctor" (func $ctor))
      (export "call" (func $call))
      (export "resource.drop" (func $resource.drop))
    ))
  ))
  (func (export "run") async (canon lift (core func $i "run")))
)
