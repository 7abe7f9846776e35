(component (core type (module
      (export "a" (func (type 0)))
    ))
  )
