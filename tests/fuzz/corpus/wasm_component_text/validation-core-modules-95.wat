(component (core module
      (import "" "a" (func))
      (import "" "a" (func))
    )
  )
