(component (import "f" (func $f optional))
    (canon optional.present (func $f) (core global $has-f))
    (core module $M (import "" "has-f" (global (mut i32))))
    (core instance (instantiate $M (with "" (instance (export "has-f" (global $has-f)))))))
