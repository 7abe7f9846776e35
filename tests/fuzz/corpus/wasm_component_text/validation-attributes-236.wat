(component (import "s" (instance $s))
    (component $c
      (import "primary" (external-id "the-id") (instance))
    )
    (instance (instantiate $c (with "the-id" (instance $s))))
  )
