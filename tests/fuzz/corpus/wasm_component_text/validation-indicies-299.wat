(component (component
    (type $empty (instance))
    (instance $d (import "g") (type $empty))
    (instance (import "h"))
    (instance (import "i")
      (export "x" (func)))
    (instance (export "j") (export "k") (import "x"))
  )
)
