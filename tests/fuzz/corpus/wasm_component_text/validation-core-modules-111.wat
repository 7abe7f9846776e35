(component (core type (module
      (import "" "a" (func))
      (import "" "a" (func))
    ))
  )
