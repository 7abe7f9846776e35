(component (import "s" (instance $s))
    (component $c
      (import "primary" (implements "w:kv/s") (instance))
    )
    (instance (instantiate $c (with "w:kv/s" (instance $s))))
  )
