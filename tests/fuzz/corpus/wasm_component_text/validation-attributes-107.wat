(component (import "a" (implements "a:b/c") (instance))
    (import "a" (implements "a:b/c") (instance))
  )
