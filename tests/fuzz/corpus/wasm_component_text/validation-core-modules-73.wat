(component (type (instance
      (core type (module
        (export "" (func))
        (export "" (func))
      ))
    ))
  )
