(component (component
    (component $C (import "x" (func)))
    (import "f" (func $f))
    (instance (instantiate $C (with "x" (func $f))))
    (instance (instantiate $C (with "x" (func 0))))
    (import "i" (instance $i (export "f" (func))))
    (instance (instantiate $C (with "x" (func $i "f"))))
    (import "j" (instance $j
      (export "a" (instance
        (export "b" (instance
          (export "f" (func))))))))
    (instance (instantiate $C (with "x" (func $j "a" "b" "f"))))
  )

  (component
    (component $C (import "x" (instance)))
    (import "i" (instance $i))
    (instance (instantiate $C (with "x" (instance $i))))
    (import "j" (instance $j (export "k" (instance))))
    (instance (instantiate $C (with "x" (instance $j "k"))))
  )

  (component
    (component $C (import "x" (component)))
    (import "c" (component $c))
    (instance (instantiate $C (with "x" (component $c))))
    (import "i" (instance $i (export "c" (component))))
    (instance (instantiate $C (with "x" (component $i "c"))))
  )

  (component
    (component $C (import "x" (type (sub resource))))
    (import "t" (type $t (sub resource)))
    (instance (instantiate $C (with "x" (type $t))))
    (instance (instantiate $C (with "x" (type 0))))
    (import "i" (instance $i (export "t" (type (sub resource)))))
    (instance (instantiate $C (with "x" (type $i "t"))))
  )

  (component
    (component $C (import "x" (core module)))
    (import "m" (core module $m))
    (instance (instantiate $C (with "x" (core module $m))))
    (instance (instantiate $C (with "x" (core module 0))))
    (import "i" (instance $i (export "m" (core module))))
    (instance (instantiate $C (with "x" (core module $i "m"))))
    (import "j" (instance $j
      (export "a" (instance
        (export "m" (core module))))))
    (instance (instantiate $C (with "x" (core module $j "a" "m"))))
  )
)
