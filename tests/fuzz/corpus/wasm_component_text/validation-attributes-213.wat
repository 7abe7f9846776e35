(component (import "s" (instance $s
    (export "e" (external-id "supplied-id") (instance))
  ))
  (component $c
    (import "i" (external-id "child-id") (instance
      (export "e" (external-id "inner-id") (instance))
    ))
  )
  (instance (instantiate $c (with "i" (instance $s))))
)
