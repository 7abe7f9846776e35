(component (core type (module
      (import "" "" (func))
      (import "" "" (func))
    ))
  )
