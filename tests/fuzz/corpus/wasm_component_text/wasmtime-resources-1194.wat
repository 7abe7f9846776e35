(component $C (import "host" (instance $host
    (export "resource1" (type $r (sub resource)))
    (export "[constructor]resource1"
      (func (param "r" u32) (result (own $r))))
    (export "[method]resource1.simple"
      (func (param "self" (borrow $r)) (param "rep" u32)))
    (export "[static]resource1.assert"
      (func (param "r" (own $r)) (param "rep" u32)))
  ))
  (alias export $host "resource1" (type $r))
  (alias export $host "[constructor]resource1" (func $ctor))
  (alias export $host "[method]resource1.simple" (func $simple))
  (alias export $host "[static]resource1.assert" (func $assert))

  ;; `f` passes its borrow to the host twice, then drops it.
  (component $B
    (import "r" (type $r (sub resource)))
    (import "simple"
      (func $simple (param "self" (borrow $r)) (param "rep" u32)))

    (core func $simple (canon lower (func $simple)))
    (core func $resource.drop (canon resource.drop $r))

    (core module $m
      (import "" "simple" (func $simple (param i32 i32)))
      (import "" "resource.drop" (func $resource.drop (param i32)))
      (func (export "f") (param i32)
        (call $simple (local.get 0) (i32.const 100))
        (call $simple (local.get 0) (i32.const 100))
        (call $resource.drop (local.get 0)))
    )
    (core instance $i (instantiate $m
      (with "" (instance
        (export "simple" (func $simple))
        (export "resource.drop" (func $resource.drop))
      ))
    ))
    (func (export "f") (param "x" (borrow $r))
      (canon lift (core func $i "f")))
  )
  (instance $b (instantiate $B
    (with "r" (type $r))
    (with "simple" (func $simple))
  ))

  ;; `f` is given a borrow of a host resource and returns it as an `own`.
  (component $Ret
    (import "r" (type $r (sub resource)))
    (core module $m
      (func (export "f") (param i32) (result i32) local.get 0)
    )
    (core instance $i (instantiate $m))
    (func (export "f") (param "x" (borrow $r)) (result (own $r))
      (canon lift (core func $i "f")))
  )
  (instance $ret (instantiate $Ret (with "r" (type $r))))

  ;; `f` passes its borrow to a host function which takes an `own`.
  (component $Own
    (import "r" (type $r (sub resource)))
    (import "take-own" (func $take-own (param "r" (own $r)) (param "rep" u32)))
    (core func $take-own (canon lower (func $take-own)))
    (core module $m
      (import "" "take-own" (func $take-own (param i32 i32)))
      (func (export "f") (param i32)
        (call $take-own (local.get 0) (i32.const 100)))
    )
    (core instance $i (instantiate $m
      (with "" (instance
        (export "take-own" (func $take-own))
      ))
    ))
    (func (export "f") (param "x" (borrow $r))
      (canon lift (core func $i "f")))
  )
  (instance $own (instantiate $Own
    (with "r" (type $r))
    (with "take-own" (func $assert))
  ))

  (core func $ctor (canon lower (func $ctor)))
  (core func $b (canon lower (func $b "f")))
  (core func $ret (canon lower (func $ret "f")))
  (core func $own (canon lower (func $own "f")))
  (core func $resource.drop (canon resource.drop $r))

  (core module $m
    (import "" "ctor" (func $ctor (param i32) (result i32)))
    (import "" "b" (func $b (param i32)))
    (import "" "ret" (func $ret (param i32) (result i32)))
    (import "" "own" (func $own (param i32)))
    (import "" "resource.drop" (func $resource.drop (param i32)))
    (func (export "thread-through-borrow")
      (local $r i32)
      (local.set $r (call $ctor (i32.const 100)))
      (call $b (local.get $r))
      (call $resource.drop (local.get $r)))
    (func (export "return-borrow-as-own")
      (drop (call $ret (call $ctor (i32.const 100)))))
    (func (export "pass-borrow-as-own")
      (call $own (call $ctor (i32.const 100))))
  )
  (core instance $i (instantiate $m
    (with "" (instance
      (export "ctor" (func $ctor))
      (export "b" (func $b))
      (export "ret" (func $ret))
      (export "own" (func $own))
      (export "resource.drop" (func $resource.drop))
    ))
  ))
  (func (export "thread-through-borrow")
    (canon lift (core func $i "thread-through-borrow")))
  (func (export "return-borrow-as-own")
    (canon lift (core func $i "return-borrow-as-own")))
  (func (export "pass-borrow-as-own")
    (canon lift (core func $i "pass-borrow-as-own")))
)
