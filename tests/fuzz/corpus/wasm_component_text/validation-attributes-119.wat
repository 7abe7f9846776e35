(component (import "a" (instance))
    (import "a" (implements "a:b/c") (instance))
  )
