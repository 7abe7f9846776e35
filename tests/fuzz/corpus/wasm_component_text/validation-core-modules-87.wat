(component (core module
      (import "" "" (func))
      (import "" "" (func))
    )
  )
