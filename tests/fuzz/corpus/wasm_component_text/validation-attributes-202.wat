(component (import "s" (instance $s
    (export "e" (implements "a:b/c") (instance))
  ))
  (component $c
    (import "i" (implements "x:y/z") (instance
      (export "e" (implements "p:q/r") (instance))
    ))
  )
  (instance (instantiate $c (with "i" (instance $s))))
)
