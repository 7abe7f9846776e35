(component (type $t' (resource (rep i32)))
  (export $t "t" (type $t'))

  (core func $ctor (canon resource.new $t))
  (func $ctor (param "x" u32) (result (own $t))
    (canon lift (core func $ctor)))
  (core func $dtor (canon resource.drop $t))
  (func $dtor1 (param "x" (own $t)) (canon lift (core func $dtor)))

  (component $C
    (import "t" (type $t (sub resource)))
    (core func $dtor (canon resource.drop $t))
    (func (export "dtor") (param "x" (own $t))
      (canon lift (core func $dtor)))
  )
  (instance $i1 (instantiate $C (with "t" (type $t))))
  (instance $i2 (instantiate $C (with "t" (type $t))))

  (component $Driver
    (import "t" (type $t (sub resource)))
    (import "ctor" (func $ctor (param "x" u32) (result (own $t))))
    (import "dtor1" (func $dtor1 (param "x" (own $t))))
    (import "dtor2" (func $dtor2 (param "x" (own $t))))
    (import "dtor3" (func $dtor3 (param "x" (own $t))))

    (core func $ctor (canon lower (func $ctor)))
    (core func $dtor1 (canon lower (func $dtor1)))
    (core func $dtor2 (canon lower (func $dtor2)))
    (core func $dtor3 (canon lower (func $dtor3)))

    (core module $m
      (import "" "ctor" (func $ctor (param i32) (result i32)))
      (import "" "dtor1" (func $dtor1 (param i32)))
      (import "" "dtor2" (func $dtor2 (param i32)))
      (import "" "dtor3" (func $dtor3 (param i32)))
      (func (export "run")
        (call $dtor1 (call $ctor (i32.const 100)))
        (call $dtor2 (call $ctor (i32.const 200)))
        (call $dtor3 (call $ctor (i32.const 300))))
    )
    (core instance $i (instantiate $m
      (with "" (instance
        (export "ctor" (func $ctor))
        (export "dtor1" (func $dtor1))
        (export "dtor2" (func $dtor2))
        (export "dtor3" (func $dtor3))
      ))
    ))
    (func (export "run") (canon lift (core func $i "run")))
  )
  (instance $d (instantiate $Driver
    (with "t" (type $t))
    (with "ctor" (func $ctor))
    (with "dtor1" (func $dtor1))
    (with "dtor2" (func $i1 "dtor"))
    (with "dtor3" (func $i2 "dtor"))
  ))
  (export "run" (func $d "run"))
)
